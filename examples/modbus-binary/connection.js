// Called with true after every successful connect and with false when the connection is lost;
// ids are the customIDs (unit addresses) of the devices behind this address.
function handler(client, state, ids) {
  console.log('modbus-binary: connection ' + (state ? 'up' : 'down') + ' for units ' +
              ids.join(','));
}
