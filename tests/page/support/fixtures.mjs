// Hand-made snapshots in the shape the shell sends (snake_case snapshot keys, camelCase records, nulls
// for absent values).
export function order(o) {
  return {
    account: 'ACC-1', orderId: null, orderCode: null, version: 1, clientOrderId: null, actionCode: null, legCount: 1,
    type: 'LIMIT', instrument: 'ABC', status: 'FILLED', finalStatus: null, side: 'BUY', tif: 'DAY',
    legs: [{ instrument: o.instrument ?? 'ABC', positionEffect: o.effect ?? 'OPENING', price: null, legRatio: 1, quantity: null, filledQuantity: null, remainingQuantity: null, averagePrice: null }],
    issueTime: null, transactionTime: null, orderChainId: null, quantity: null, limitPrice: null, averagePrice: null,
    filledQuantity: null, remainingQuantity: null, timeInForce: null,
    ...Object.fromEntries(Object.entries(o).filter(([k]) => k !== 'effect')),
  };
}

export const accounts = [
  { id: 'ACC-1', accountCode: 'DEMO1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK', 'OPTION'], currency: 'USD' },
  { id: 'ACC-2', accountCode: 'LIVE2', paperMoney: false, cashType: null, tradeAssetTypes: [], currency: 'USD' },
];

export function state(over = {}) {
  return {
    current_account: accounts[0],
    accounts,
    metrics: { availableFunds: null, openPl: null, equity: 25000.5, initialMargin: 1200, maintenanceMargin: null, netLiquidation: null, cashWithoutLoan: null, stockBuyingPower: 10000, settledFunds: null, dayClosedPl: -12.5, dayNetPl: null, dayOpenPl: null },
    positions: [
      { uid: 'u1', accountId: 'ACC-1', positionKey: { instrumentId: '1', positionCode: 'PC-ABC' }, quantity: 100, cost: 1000, costBasis: 10, openCost: null, marginRate: null, time: null, modifiedTime: null, userLogin: null, takeProfit: null, stopLoss: null, symbol: 'ABC' },
      { uid: 'u2', accountId: 'ACC-1', positionKey: { instrumentId: '2', positionCode: 'PC-XYZ' }, quantity: -100, cost: -500, costBasis: 5, openCost: null, marginRate: null, time: null, modifiedTime: null, userLogin: null, takeProfit: null, stopLoss: null, symbol: 'XYZ' },
      { uid: 'u3', accountId: 'ACC-1', positionKey: { instrumentId: '3', positionCode: 'PC-FLAT' }, quantity: 0, cost: null, costBasis: null, openCost: null, marginRate: null, time: null, modifiedTime: null, userLogin: null, takeProfit: null, stopLoss: null, symbol: null },
    ],
    orders: [
      order({ orderChainId: 'b1', side: 'BUY', quantity: 100, filledQuantity: 100, averagePrice: 10, transactionTime: '2024-03-01T14:01:00Z' }),
      order({ orderChainId: 'b2', side: 'BUY', quantity: 100, filledQuantity: 100, averagePrice: 11, transactionTime: '2024-03-01T14:02:00Z' }),
      order({ orderChainId: 's1', side: 'SELL', effect: 'CLOSING', quantity: -150, filledQuantity: -150, averagePrice: 12, transactionTime: '2024-03-01T14:03:00Z' }),
      order({ orderChainId: 'w1', side: 'SELL', status: 'WORKING', quantity: 5, limitPrice: 15.5, issueTime: '2024-03-01T14:04:00Z' }),
    ],
    instruments: [{ id: '1', symbol: 'ABC', description: 'Abc Corp', additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } }],
    prices: { ABC: { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 } },
    connected: true,
    status: 'Connected',
    ...over,
  };
}
